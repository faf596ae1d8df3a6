#pragma once
// Where the long-lived tasks of the data path run. The daemon's runtime gives each of its
// worker threads but the first an event loop of its own and installs them here. Every link
// (its socket and its task), the router's data-packet task (with the TUN device and the
// extract loop beside it), the inject loop and every management connection then takes the
// next loop in turn. The stages a packet passes through run side by side on separate
// threads, and a thread is woken only for the work of its own loop.
//
// Nothing installed (tests, a single processor): `next_event_loop` hands back the executor the
// caller would have used anyway.
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace ravelnet {

// Replaces the installed loops; an empty list uninstalls them. The executors must stay valid
// until they are uninstalled.
void install_event_loops(std::vector<boost::asio::any_io_executor> loops);

// The next installed loop, round robin, or `fallback` when none is installed.
boost::asio::any_io_executor next_event_loop(const boost::asio::any_io_executor& fallback);

}  // namespace ravelnet
