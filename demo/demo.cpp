// Placeholder until the overlay demo lands.
#include <cstdio>
int main() { std::puts("overlay demo: nothing to show yet"); return 0; }
