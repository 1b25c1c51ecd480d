// zemio: convert SU data to and from brick volumes.
#include "cli/entry.h"

int main(int argc, char **argv) { return zemio::zemio_main(argc, argv); }
