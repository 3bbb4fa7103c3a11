#include "main/entry.h"
namespace bt::mainpkg {
int RunMain(int, char**) { return 1; }
}
