// Prints nothing and fails, whatever it is asked: a broken ffmpeg.
int main() {
    return 1;
}
