// Included into the middle of a source file: its calls are that file's.
int spelling_24(const char* a) { return ::rmdir(a); /*!*/ }
