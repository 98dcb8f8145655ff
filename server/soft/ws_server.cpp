// placeholder: main, initLog
int main() { return 2; }
