// network_scripts.h - requests 10 and 11: the platform's network scripts.
#pragma once

// Run "/scripts/load_network_defaults.sh" and
// "/scripts/update_network_settings.sh" (under the root prefix) through the
// shell and wait for them; 1 when the script exited with status 0. Each logs
// its outcome, the failure with the script's path.
int ResetNetworkDefaults();
int ApplyNetworkSettings();

// Runs a script through the shell and waits; its exit status, or -1 when it
// could not be started or did not end normally.
int RunPlatformScript(const char* appliancePath);
