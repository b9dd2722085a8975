// The desktop window's own services (version, updates, downloads), reached
// through the bridge the window puts into its page. In a plain browser there
// is no bridge: isDesktop is false and every call fails, so the views hide
// what needs it.
export const isDesktop = Boolean(window.IS_DESKTOP);

function bridge() {
  const b = window.vantrelBridge;
  return b && typeof b.call === 'function' ? b : null;
}

export function available() {
  return isDesktop && bridge() !== null;
}

// name is "main.<Service>.<Method>"; the arguments go as a JSON array and
// the answer is the method's JSON result.
async function invoke(name, ...args) {
  const b = bridge();
  if (!isDesktop || !b) throw new Error('桌面服务不可用');
  return b.call(name, args);
}

export const GetCurrentVersion = () => invoke('main.UpdaterService.GetCurrentVersion');
export const CheckForUpdate = () => invoke('main.UpdaterService.CheckForUpdate');
export const DownloadAndInstall = () => invoke('main.UpdaterService.DownloadAndInstall');
export const SkipVersion = (version) => invoke('main.UpdaterService.SkipVersion', version);
export const DownloadFile = (url, name) => invoke('main.DownloadService.DownloadFile', url, name);
export const SaveStringToFile = (content, name) =>
  invoke('main.DownloadService.SaveStringToFile', content, name);

// Events the window sends ("download:progress", "download:complete"); a
// no-op without a bridge. Returns the function that stops listening.
export function onEvent(name, handler) {
  const b = bridge();
  if (!isDesktop || !b || typeof b.on !== 'function') return () => {};
  const off = b.on(name, handler);
  return typeof off === 'function' ? off : () => {};
}
