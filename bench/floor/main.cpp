// The floor of the start-up benchmark: a program that does nothing, linked the way `tarn` is and
// against the same system libraries, so that it pays what the loader costs and nothing else.
// OpenSSL and libqrencode are not among them: tarn loads those at their first call, and a command
// the benchmark times calls neither.
int main() { return 0; }
