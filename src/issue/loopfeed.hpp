// Hands the work loop's done-gate its view of the issue store (the loop cannot include the store:
// the store builds on the crew, which builds on the loop).
#pragma once

namespace tarn::issue {

// Installs the reader of closed and paused issues, and the counter of the issues a loop can still
// drain, into the loop engine; called once at start-up.
void loop_issue_reader_install();

}  // namespace tarn::issue
