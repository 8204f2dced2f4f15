// The settings pages. Until they are built the settings page has its
// header only; its sub-page and the drop position editor are never open.
let settingsSub = '';
function leaveDropEditor() { return false; }
function leaveSettingsSub() {
  if (!settingsSub) return false;
  settingsSub = '';
  return true;
}
function settingsMarkup() { return ''; }
