// A header with one documented call and one that the reference lacks.
int DocumentedCall(int value);
const char* UndocumentedCall(int handle, int index);
