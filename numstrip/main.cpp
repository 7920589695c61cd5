// numstrip: drops the entries that carry postal codes, i.e. every line with a digit or a tab.
#include "dictool/dictool.h"

int main(int argc, char** argv) {
    return voxa::dictionary_tool_main(voxa::kNumstrip, argc, argv);
}
