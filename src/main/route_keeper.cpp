/*
 * Under one lock, records whether the keeper is armed and whether a down was seen since then. An
 * up after such a down has the host network restore the adapter's routes and counts the attempt,
 * whether or not it succeeded.
 */
#include "main/route_keeper.h"

#include "main/hostnet.h"

namespace bt::mainpkg {

void RouteKeeper::Arm() {
  MutexLock g(mu_);
  armed_ = true;
  wentDown_ = false;
}

void RouteKeeper::Stop() {
  MutexLock g(mu_);
  armed_ = false;
}

void RouteKeeper::OnAdapterEvent(uint32_t event) {
  MutexLock g(mu_);
  if (!armed_) return;
  if (event & tun::EventDown) wentDown_ = true;
  // One word carrying both down and up restores at once.
  if (!(event & tun::EventUp) || !wentDown_) return;
  wentDown_ = false;
  log_.Verbosef("vpnService: the adapter is up again: putting back its addresses and routes");
  if (Error err = net_.RestoreAdapterRoutes()) log_.Errorf("vpnService: %v", err);
  restores_++;
}

uint64_t RouteKeeper::Restores() {
  MutexLock g(mu_);
  return restores_;
}

}  // namespace bt::mainpkg
