#pragma once
// Where both NAT suites begin: the NAT lab, a folder for the test's files, and
// coturn running on the lab's public side under a fresh shared secret.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "lab_files.hpp"
#include "nat_lab.hpp"
#include "piped_process.hpp"

namespace vx::diag::testing {

struct RelayLab {
  std::unique_ptr<NatLab> lab;  // null when it cannot be built here
  TempDir dir;
  std::string secret = random_hex(16);
  std::optional<PipedProcess> coturn;
};

// Leaves relay.lab null with the reason in why_not when the lab cannot be built
// (the test then skips); fails fatally when coturn does not come up in it.
inline void start_relay_lab(NatKind nat, RelayLab& relay, std::string& why_not) {
  relay.lab = NatLab::create(nat, why_not);
  if (!relay.lab) {
    return;
  }
  const auto& dir = relay.dir.path;
  relay.coturn.emplace(relay.lab->coturn_command(relay.secret, (dir / "turn.pid").string()),
                       dir / "turn.err", dir / "turn.log");
  ASSERT_TRUE(relay.coturn->started());
  ASSERT_TRUE(relay.lab->coturn_listening()) << "coturn did not start: " << slurp(dir / "turn.log");
}

}  // namespace vx::diag::testing
