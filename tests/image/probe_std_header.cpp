// Must not compile with the driver's image flags: no standard headers.
#include <cstring>
int Probe(const char *s) { return (int)strlen(s); }
