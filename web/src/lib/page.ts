// The marker that the root element of every page carries: "page-" and the
// first segment of its path after an optional "/settings".
export function pageMarker(path: string): string {
  const parts = path.split('/').filter(Boolean)
  if (parts[0] === 'settings' && parts.length > 1) parts.shift()
  return 'page-' + (parts[0] || 'chat')
}
