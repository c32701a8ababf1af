// Hosts the tests' shared precompiled header (see cmake/SorviModule.cmake).
int main() { return 0; }
