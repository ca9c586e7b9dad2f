// Stands in for a program planted in the working folder under the name of a
// Windows tool: it leaves "planted-tool-ran" there, so a test can tell it ran.
#include <cstdio>

int main() {
    if (std::FILE* mark = std::fopen("planted-tool-ran", "w")) {
        std::fclose(mark);
    }
    return 0;
}
