// Makes the Windows DNS Client take up changed name-resolution rules: it re-reads its
// parameters, optionally after the machine's Group Policy is refreshed, and forgets its cache.
//
//   dnsclient::Refresh(false);  // after a change to the local rules
#pragma once

namespace veq::dnsclient {

// Sends the DNS Client service ("Dnscache") its parameter-change control; with `policy`, has
// Windows refresh the machine's policy at once; then flushes the resolver cache. Every failure
// is ignored: a client that missed the change picks it up by itself, only later.
void Refresh(bool policy);

}  // namespace veq::dnsclient
