// Card colours of kanban cards and items, with the swatch shown for each.
export const kCardColors: Record<string, string> = {
  white: '#ffffff', sky: '#dcecfb', mint: '#dcf3ea', peach: '#fde3d6', lemon: '#fbf6c8', lilac: '#ece4fb', rose: '#fbdde6', sand: '#f3e7cf',
  fog: '#e6e9ee', coral: '#fcd9d2', teal: '#d3efed', indigo: '#e0e3fa', amber: '#fcebc8', blush: '#fbe3e5', ocean: '#d5e9f5', sage: '#e3ecdc',
}

export const kZoomMin = 0.35
export const kZoomMax = 2.8

export function clampZoom(z: number): number {
  return Math.min(kZoomMax, Math.max(kZoomMin, Math.round(z * 100) / 100))
}
