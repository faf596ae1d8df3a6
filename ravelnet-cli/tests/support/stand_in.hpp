#pragma once
// The tests answer the client from the API's stand-in REST server.
#include "ravelnet/api/testing/stand_in.hpp"

namespace ravelnet::cli::testing {

using api::testing::closed_port;
using api::testing::json;
using api::testing::messages_at;
using api::testing::StandIn;

}  // namespace ravelnet::cli::testing
