#pragma once
// `sentrel-portlister --make-iterators <fd>`: loads the lister's own two iterator programs
// (embedded in it) into the kernel, attaches them, and hands the two links to whoever holds
// the other end of the Unix socket <fd>, so that the costly load happens once per service and
// never in the service itself.

namespace sentrel::signals {

// Sends one message on socketFd: "links" with the files link and the mappings link as
// SCM_RIGHTS, or, when the kernel refuses, the reason as text and no descriptors (also
// printed on standard error). Returns the exit status: 0 when the links were sent.
int makeIterators(int socketFd);

}  // namespace sentrel::signals
