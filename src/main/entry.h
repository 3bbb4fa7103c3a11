#pragma once
namespace bt::mainpkg {
int RunMain(int argc, char** argv);
}
