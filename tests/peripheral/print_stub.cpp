// Printing is built in another part of the tree; until it is there, dispatch tests
// link this stand-in, which fails the test that reaches it.
#include <gtest/gtest.h>

#include "peripheral/peripheral.hpp"

namespace tillpod {

ActionReply Peripheral::Print(const std::string& /*payload*/) const {
    ADD_FAILURE() << "Print reached from a test that must not print";
    return ActionReply{"ERROR", Error("printing is not linked into this test")};
}

}  // namespace tillpod
