/*
 * Keeps the list of metric sources and turns their current values into exposition text. A source
 * enters through add, which checks its names under the mutex; gather copies the list under the
 * same mutex, then calls Collect on each source, and render_metrics serializes the result and
 * checks its encoding. The process-wide registry gets its process metrics through the same add.
 */
#include "ravelnet/metrics/registry.hpp"

#include <algorithm>
#include <exception>
#include <sstream>
#include <utility>

#include <prometheus/text_serializer.h>

#include "process_collector.hpp"

namespace ravelnet {

namespace {

// Strict UTF-8 check: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t extra = 0;
        // These bounds apply to the first continuation byte only; later ones may be anything from
        // 80 to BF.
        unsigned char lo = 0x80;
        unsigned char hi = 0xBF;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2;
            // After E0, a byte below A0 would be an overlong form; after ED, one above 9F would be
            // a surrogate.
            lo = c == 0xE0 ? 0xA0 : 0x80;
            hi = c == 0xED ? 0x9F : 0xBF;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3;
            lo = c == 0xF0 ? 0x90 : 0x80;
            hi = c == 0xF4 ? 0x8F : 0xBF;
        } else {
            return false;
        }
        // The bytes left include the lead byte, so a three-byte form with only two left is refused
        // before the loop reads past the end.
        if (text.size() - i <= extra) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if (next < (k == 1 ? lo : 0x80) || next > (k == 1 ? hi : 0xBF)) {
                return false;
            }
        }
        i += extra + 1;
    }
    return true;
}

}  // namespace

Result<void, Error> MetricsRegistry::add(std::shared_ptr<const prometheus::Collectable> collectable,
                                         std::vector<std::string> family_names) {
    // Held across both check and insertion, or two threads could each find the same name free.
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < family_names.size(); ++i) {
        const auto& name = family_names[i];
        // Looks only at earlier names of the same list: for a, b, a the third one is refused.
        const bool taken_here = std::find(family_names.begin(), family_names.begin() + i, name) !=
                                family_names.begin() + i;
        const bool taken_before = std::any_of(entries_.begin(), entries_.end(), [&](auto& e) {
            return std::find(e.names.begin(), e.names.end(), name) != e.names.end();
        });
        if (taken_here || taken_before) {
            return fail("metric family " + name + " is already registered");
        }
    }
    entries_.push_back(Entry{std::move(collectable), std::move(family_names)});
    return {};
}

// The copied pointers keep the sources alive without the lock. Two gathers may call Collect on one
// source at the same time, so sources must allow that.
std::vector<prometheus::MetricFamily> MetricsRegistry::gather() const {
    // Collect outside the lock: reading /proc takes a while and must not hold up a registration.
    std::vector<std::shared_ptr<const prometheus::Collectable>> sources;
    {
        std::lock_guard lock(mutex_);
        sources.reserve(entries_.size());
        for (const auto& e : entries_) {
            sources.push_back(e.collectable);
        }
    }
    std::vector<prometheus::MetricFamily> families;
    for (const auto& source : sources) {
        auto part = source->Collect();
        std::move(part.begin(), part.end(), std::back_inserter(families));
    }
    return families;
}

MetricsRegistry& default_metrics_registry() {
    static MetricsRegistry* registry = [] {
        // Never destroyed: reporters on other threads may outlive static destruction.
        auto* r = new MetricsRegistry();
        RAVELNET_EXPECT(register_process_metrics(*r).has_value(),
                        "a new registry holds no process metrics yet; qed");
        return r;
    }();
    return *registry;
}

Result<void, Error> register_process_metrics(MetricsRegistry& registry) {
    return registry.add(std::make_shared<detail::ProcessCollector>(),
                        detail::ProcessCollector::family_names());
}

std::string render_metrics(const MetricsRegistry& registry) {
    std::string text;
    try {
        // Gathering happens inside the try block too, so a standard exception from a source's
        // Collect also ends in fatal.
        text = prometheus::TextSerializer().Serialize(registry.gather());
    } catch (const std::exception&) {
        fatal("Can encode metrics");
    }
    RAVELNET_EXPECT(valid_utf8(text), "Metrics are encoded in valid prometheus format");
    return text;
}

}  // namespace ravelnet
