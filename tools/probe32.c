/* Built with -m32 at configure time and run once: exits 32 when this kernel
   executes 32-bit programs. */
int main(void) { return (int)(sizeof(void *) * 8); }
