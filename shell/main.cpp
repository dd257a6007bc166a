// Headless entry of the service; filled in by the service shell.
int main() { return 0; }
