// Hands the crew its view of the issue store (the store builds on the crew, so the crew declares
// the slot and this fills it).
#pragma once

namespace tarn::issue {

// Installs the issue store into the crew's slot; called once at start-up, before other threads.
void crew_issue_store_install();

}  // namespace tarn::issue
