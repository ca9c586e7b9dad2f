// Stands in for an ffmpeg whose trim exits with 0 although it could not
// finish the file (a full disk while it writes the index): it copies the
// first 4000 bytes of the input named after -i into the last argument.
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    std::string input;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "-i") {
            input = argv[i + 1];
        }
    }
    if (input.empty() || argc < 2) {
        return 1;
    }
    std::ifstream in(input, std::ios::binary);
    std::string start(4000, '\0');
    in.read(start.data(), static_cast<std::streamsize>(start.size()));
    std::ofstream(argv[argc - 1], std::ios::binary)
        .write(start.data(), static_cast<std::streamsize>(in.gcount()));
    return 0;
}
