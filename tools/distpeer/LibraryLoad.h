#pragma once
// Library load runs: many peers asking ranges of many films, as a seed server with a library
// larger than its memory sees them. Each peer goes through sessions: it picks a film (a few are
// popular, most are asked for rarely), opens a connection for it and asks a few ranges of it,
// aligned to the request size, one after the other. Every request's latency is kept, from its
// send to the last byte of its answer.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "distpeer/PeerDownload.h"
#include "distpeer/PeerWire.h"

namespace tarn::peer {

// Which film and which range of it each request asks for. Films are drawn by a Zipf law over
// their place in the list (the k-th film with weight 1 / k^skew, so the first is asked for
// most), ranges uniformly among the film's aligned ranges of `request` bytes (the last one
// shorter where the size is no multiple). Only the generator's bits are used, never a library
// distribution, so one seed gives the same requests on every machine.
class LibraryWorkload {
public:
    using Rng = std::mt19937_64;

    // `sizes` non-empty, every size and `request` above 0, `skew` at least 0.
    LibraryWorkload(std::vector<uint64_t> sizes, uint64_t request, double skew);

    size_t pick_film(Rng& rng) const;
    Range pick_range(size_t film, Rng& rng) const;
    size_t films() const { return m_sizes.size(); }

    // The generator of peer `peer` of a run seeded with `seed`.
    static Rng peer_rng(uint64_t seed, int peer);

private:
    std::vector<uint64_t> m_sizes;
    uint64_t m_request;
    std::vector<double> m_cumulative;  // the films' weights summed up to and including each
};

struct LibraryFilm {
    uint8_t gcid[20] = {};  // the peer protocol's name of the film
    uint64_t size = 0;
    std::string path;  // the HTTP URL path
};

// Reads a film list: one film a line, "GCID SIZE URL-PATH". False with `error` when a line is
// malformed or there is no film.
bool read_film_list(const std::string& file, std::vector<LibraryFilm>& films, std::string& error);

struct LibraryLoadOptions {
    // host, port, peer id, version, tmp protocol, timeout and pipeline apply; `packet` is the
    // request size, each answered in one packet.
    DownloadOptions peer;
    bool http = false;
    std::vector<LibraryFilm> films;
    int peers = 64;
    int requests = 64;             // per peer
    int requests_per_session = 8;  // per connection
    double skew = 1.0;
    uint64_t seed = 1;
};

struct LibraryLoadResult {
    int peers = 0;
    int failed = 0;
    std::string first_error;
    uint64_t requests = 0;  // answered whole
    uint64_t bytes = 0;
    double seconds = 0;
    std::vector<double> latencies_ms;  // one per answered request, sorted
    double mib_per_second() const { return seconds > 0 ? bytes / 1048576.0 / seconds : 0; }
    // The latency below which `fraction` of the requests were answered (0 without requests).
    double latency_quantile_ms(double fraction) const;
};

LibraryLoadResult run_library_load(const LibraryLoadOptions& options);

}  // namespace tarn::peer
