// What a piece of the program prints, for the tests that check its messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

// Runs f and returns what it printed to stdout and to stderr.
template <typename F>
std::pair<std::string, std::string> output_of(F f) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    std::string err = testing::internal::GetCapturedStderr();
    return {testing::internal::GetCapturedStdout(), err};
}
