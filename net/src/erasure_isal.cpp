/*
 * Erasure coding over GF(2^8) with ISA-L. encode_parity makes parity shards from k data shards of
 * equal length. recover_data rebuilds missing data shards from the remaining data plus parity.
 * Both derive the same Cauchy coding matrix from k and a row count, so a parity shard with index i
 * uses row k + i. Recovery gathers the k rows of the shards at hand, inverts that square matrix,
 * and runs the encoder with the inverse's rows for the lost shards.
 */
#include <isa-l/erasure_code.h>

#include <algorithm>

#include "vx/net/erasure.hpp"

namespace vx::net {
namespace {

// The full coding matrix of k data rows (identity) and `rows - k` parity rows.
std::vector<unsigned char> coding_matrix(std::size_t k, std::size_t rows) {
  // a is row-major, rows by k. Its first k rows are the identity, so each data shard is its own
  // code row.
  std::vector<unsigned char> a(rows * k);
  gf_gen_cauchy1_matrix(a.data(), static_cast<int>(rows), static_cast<int>(k));
  return a;
}

}  // namespace

NetResult<std::vector<std::vector<std::uint8_t>>> encode_parity(
    std::span<const std::span<const std::uint8_t>> data, std::size_t parity_count,
    std::size_t length) {
  const std::size_t k = data.size();
  if (k == 0 || parity_count == 0 || k + parity_count > kMaxErasureShards || length == 0 ||
      std::any_of(data.begin(), data.end(), [&](auto d) { return d.size() != length; })) {
    return io_error("bad erasure block");
  }
  const auto a = coding_matrix(k, k + parity_count);
  // ec_init_tables needs 32 bytes per coefficient. Only the parity rows are expanded; they start
  // k*k entries into a.
  std::vector<unsigned char> tables(32 * k * parity_count);
  ec_init_tables(static_cast<int>(k), static_cast<int>(parity_count),
                 const_cast<unsigned char*>(a.data() + k * k), tables.data());
  std::vector<std::vector<std::uint8_t>> parity(parity_count, std::vector<std::uint8_t>(length));
  std::vector<unsigned char*> in(k);
  std::vector<unsigned char*> out(parity_count);
  for (std::size_t i = 0; i < k; ++i) {
    // ISA-L only reads its sources; its interface is not const-correct.
    in[i] = const_cast<unsigned char*>(data[i].data());
  }
  for (std::size_t p = 0; p < parity_count; ++p) {
    out[p] = parity[p].data();
  }
  ec_encode_data(static_cast<int>(length), static_cast<int>(k), static_cast<int>(parity_count),
                 tables.data(), in.data(), out.data());
  return parity;
}

NetResult<void> recover_data(std::vector<std::vector<std::uint8_t>>& data,
                             const std::vector<bool>& present, std::span<const ParityShard> parity,
                             std::size_t length) {
  const std::size_t k = data.size();
  if (k == 0 || present.size() != k || length == 0 || k + parity.size() > kMaxErasureShards) {
    return io_error("bad erasure block");
  }
  std::vector<std::size_t> lost;
  for (std::size_t i = 0; i < k; ++i) {
    if (!present[i]) {
      lost.push_back(i);
    } else if (data[i].size() != length) {
      return io_error("bad erasure block");
    }
  }
  if (lost.empty()) {
    return {};
  }
  // Each lost data shard uses one parity shard. Only the first lost.size() entries of parity are
  // used, in order, but every entry is still validated below.
  if (parity.size() < lost.size()) {
    return io_error("too few shards");
  }
  std::size_t rows = k;
  for (const ParityShard& p : parity) {
    if (p.bytes.size() != length || p.index + k >= kMaxErasureShards) {
      return io_error("bad erasure block");
    }
    // The matrix is made just tall enough to include the highest parity index seen.
    rows = std::max(rows, k + p.index + 1);
  }
  const auto a = coding_matrix(k, rows);
  // The k rows of the shards at hand: the present data rows, then parity rows.
  std::vector<unsigned char> chosen(k * k);
  std::vector<unsigned char*> sources;
  std::size_t next_parity = 0;
  // Example: k = 4, data shard 1 lost, and one parity shard with index 2. Then rows is 7, chosen
  // holds rows 0, 6, 2 and 3, and sources follows the same order.
  for (std::size_t i = 0, row = 0; i < k; ++i) {
    if (present[i]) {
      std::copy_n(a.data() + i * k, k, chosen.data() + row * k);
      sources.push_back(data[i].data());
    } else {
      const ParityShard& p = parity[next_parity++];
      std::copy_n(a.data() + (k + p.index) * k, k, chosen.data() + row * k);
      sources.push_back(const_cast<unsigned char*>(p.bytes.data()));
    }
    ++row;
  }
  std::vector<unsigned char> inverse(k * k);
  // Fails when the chosen rows are not independent.
  if (gf_invert_matrix(chosen.data(), inverse.data(), static_cast<int>(k)) != 0) {
    return io_error("singular erasure matrix");
  }
  std::vector<unsigned char> decode(lost.size() * k);
  for (std::size_t e = 0; e < lost.size(); ++e) {
    // Row lost[e] of the inverse expresses that data shard in terms of sources, so encoding with
    // these rows rebuilds it.
    std::copy_n(inverse.data() + lost[e] * k, k, decode.data() + e * k);
  }
  std::vector<unsigned char> tables(32 * k * lost.size());
  ec_init_tables(static_cast<int>(k), static_cast<int>(lost.size()), decode.data(), tables.data());
  std::vector<std::vector<std::uint8_t>> rebuilt(lost.size(), std::vector<std::uint8_t>(length));
  std::vector<unsigned char*> out(lost.size());
  for (std::size_t e = 0; e < lost.size(); ++e) {
    out[e] = rebuilt[e].data();
  }
  ec_encode_data(static_cast<int>(length), static_cast<int>(k), static_cast<int>(lost.size()),
                 tables.data(), sources.data(), out.data());
  for (std::size_t e = 0; e < lost.size(); ++e) {
    data[lost[e]] = std::move(rebuilt[e]);
  }
  return {};
}

}  // namespace vx::net
