/* Declares the lower module's function, from which High() derives its value. */
int Low();
