// Tables and formats shared by every page. ACTIONS, the action vocabulary
// the tray reads too, stands before this text.
const ROUTES = {
  lan: { label: '局域网直连', tone: 'good', icon: 'wifi' },
  p2p: { label: 'P2P 直连', tone: 'teal', icon: 'bolt' },
  stream: { label: '公网流式', tone: 'blue', icon: 'cloud' },
  relay: { label: '公网中转', tone: 'blue', icon: 'cloud' },
  offline: { label: '离线暂存', tone: 'warn', icon: 'inbox' },
};
const THEMES = { system: '跟随系统', light: '浅色', dark: '深色' };
const ACCENTS = {
  indigo: ['靛青蓝', '#4f6bed', '#b9c3ff', '#465aa9'],
  violet: ['极光紫', '#7c5cfc', '#cebdff', '#6648b9'],
  teal: ['青碧色', '#0d9488', '#80d5c9', '#006b61'],
  green: ['翡翠绿', '#10b981', '#83d9aa', '#116d48'],
  rose: ['玫瑰红', '#e11d48', '#ffb2be', '#a92a47'],
  amber: ['琥珀橙', '#d97706', '#ffb86b', '#8c5000'],
};
const NAV = ['首页', '传输', '设备', '设置'];
const TITLES = ['首页', '传输记录', '设备管理', '设置'];
const VERSION = '__VERSION__';

function esc(v) {
  return String(v == null ? '' : v).replace(/[&<>"']/g, (c) => ({
    '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;',
  }[c]));
}

function routeLabel(key) {
  if (!key) return '正在连接';
  return ROUTES[key] ? ROUTES[key].label : (key || '未知通道');
}

function sizeText(n) {
  let v = Number(n) || 0;
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  while (v >= 1024 && i < 4) { v /= 1024; i++; }
  return i === 0 ? v + ' B' : v.toFixed(1) + ' ' + units[i];
}

function idHint(id, devices) {
  const tail = String(id || '').slice(-6);
  const shared = (devices || []).some((d) => d.id !== id && String(d.id || '').slice(-6) === tail);
  return shared ? String(id) : tail;
}

function displayName(d) {
  return (d && (d.alias || d.name)) || String((d && d.id) || '').slice(-6);
}

function isComputer(platform) { return /windows|mac|linux/i.test(String(platform || '')); }

function fileKind(name) {
  const ext = String(name || '').split('.').pop().toLowerCase();
  if (['png', 'jpg', 'jpeg', 'webp', 'gif', 'bmp', 'heic', 'svg', 'avif'].includes(ext)) return 'image';
  if (['mp4', 'mkv', 'mov', 'avi', 'webm'].includes(ext)) return 'video';
  if (['txt', 'md', 'json', 'log'].includes(ext)) return 'note';
  return 'file';
}

function serverState(snap) {
  if (!snap.server) return '纯局域网';
  if (snap.serverInvalid) return '服务器地址无效';
  if (snap.disconnect) return '已断开服务器';
  return snap.online ? '服务器已连接' : '服务器未连接';
}

function publicUsable(snap) { return !!snap.server && !snap.serverInvalid && !snap.disconnect; }

// The send selection: the fields every send request carries so the tray
// can refuse one made from a stale view.
function sendSelection(snap) {
  const target = snap.target || '';
  const dev = (snap.devices || []).find((d) => d.id === target);
  return {
    id: target,
    version: snap.sendGroup || 0,
    peerVersion: (dev && dev.peerVersion) || 0,
    listVersion: snap.listVersion || 0,
    value: publicUsable(snap) ? snap.server : '',
  };
}

// A device reference: which device, in which group, at which version.
function deviceRef(d) {
  return { id: d.id, version: d.group || 0, peerVersion: d.peerVersion || 0 };
}

function neverSent(action) { return ACTIONS.neverSent.includes(action); }
