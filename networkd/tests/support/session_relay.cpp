// The relay's own loopback test server, for the session's relay tests: the
// service's tests do not link the relay's test support, so its server is
// compiled into this support library instead of being written again.
#include "relay/tests/support/test_relay.cpp"  // NOLINT(bugprone-suspicious-include)
