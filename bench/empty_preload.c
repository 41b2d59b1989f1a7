/* A preloadable library with nothing in it: what loading any library into a
 * new process costs, the floor of the start-cost figure. */
int tavrix_empty_preload_marker;
