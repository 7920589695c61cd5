// What the messages show of a name, on every host: what a terminal would act on instead of
// showing becomes '?', everything else is shown as it is.
#include <gtest/gtest.h>

#include <string>

#include "case_label.h"
#include "platform/platform.h"

namespace voxa {
namespace {

using testing::PrintTo;

struct ShownCase {
    const char* label;
    std::string name;
    std::string shown;
};

class ShownName : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ShownName, HidesWhatATerminalActsOn) {
    EXPECT_EQ(with_controls_shown(GetParam().name), GetParam().shown);
}

std::string every_byte(int from, int to) {
    std::string text;
    for (int c = from; c <= to; ++c) {
        text += static_cast<char>(c);
    }
    return text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ShownName,
    ::testing::Values(
        ShownCase{"Plain", "lettre-a.dic", "lettre-a.dic"},
        ShownCase{"Escape", "\x1b[2Jx", "?[2Jx"},
        ShownCase{"EveryC0ControlAndDelete", every_byte(1, 0x1F) + "\x7f", std::string(32, '?')},
        ShownCase{"EveryC1Byte", every_byte(0x80, 0x9F), std::string(32, '?')},
        ShownCase{"C1InUtf8", "\xc2\x80|\xc2\x9b|\xc2\x9f", "?|?|?"},
        ShownCase{"Overrides", "\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae",
                  "?????"},
        ShownCase{"Isolates", "\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "????"},
        ShownCase{"NeighboursOfTheOverrides", "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
                  "\xe2\x80\xa9\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        ShownCase{"Utf8Letters", "\xc3\xa9t\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x93\x96",
                  "\xc3\xa9t\xc3\xa9 \xc2\xa0 \xe2\x82\xac \xf0\x9f\x93\x96"},
        ShownCase{"Latin1Letters", every_byte(0xA0, 0xFF), every_byte(0xA0, 0xFF)},
        // bytes that are no UTF-8 character are taken one by one
        ShownCase{"CutShort", "\xe2\x80", "\xe2?"}, ShownCase{"OverlongC1", "\xc1\x9b", "\xc1?"},
        ShownCase{"OverlongOverride", "\xf0\x82\x80\xae", "\xf0??\xae"},
        ShownCase{"Surrogate", "\xed\xa0\x80", "\xed\xa0?"},
        ShownCase{"AboveTheLastCodePoint", "\xf4\x90\x80\x80", "\xf4???"}),
    [](const auto& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace voxa
