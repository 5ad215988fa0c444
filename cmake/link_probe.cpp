// The program of a link probe (cmake/Tarnell.cmake): it does nothing; linking one library's whole
// archive into it shows that the library's declared dependencies cover everything it uses.
int main() { return 0; }
