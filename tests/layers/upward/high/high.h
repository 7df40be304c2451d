/* Declares the upper module's function, on which Low() builds its result. */
int High();
