// A shared library with no functions: copied under the name of a window system's client library
// (libXrandr.so.2) into LD_LIBRARY_PATH, it is a library that lacks every function asked of it.
int quorvane_test_empty_library;
