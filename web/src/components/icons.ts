// Small line icons drawn in SVG, so the bundle carries no icon font.
import { defineComponent, h } from 'vue'

function icon(paths: string[]) {
  return defineComponent({
    setup() {
      return () =>
        h(
          'svg',
          { viewBox: '0 0 24 24', width: '1em', height: '1em', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round' },
          paths.map((d) => h('path', { d })),
        )
    },
  })
}

export const IconChat = icon(['M4 5h16v11H8l-4 4z'])
export const IconHistory = icon(['M3 12a9 9 0 1 0 3-6.7', 'M3 4v5h5', 'M12 7v5l3 3'])
export const IconModel = icon(['M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M12 12l8-4.5', 'M12 12v9', 'M12 12L4 7.5'])
export const IconTool = icon(['M14.7 6.3a4 4 0 0 0-5.4 5.4L3 18l3 3 6.3-6.3a4 4 0 0 0 5.4-5.4l-2.5 2.5-2.5-2.5z'])
export const IconSettings = icon(['M4 6h10', 'M18 6h2', 'M4 12h4', 'M12 12h8', 'M4 18h12', 'M20 18h0', 'M16 4v4', 'M10 10v4', 'M18 16v4'])
export const IconInfo = icon(['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v5', 'M12 8h.01'])
export const IconSun = icon(['M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10z', 'M12 1v2', 'M12 21v2', 'M4.2 4.2l1.4 1.4', 'M18.4 18.4l1.4 1.4', 'M1 12h2', 'M21 12h2', 'M4.2 19.8l1.4-1.4', 'M18.4 5.6l1.4-1.4'])
export const IconMoon = icon(['M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z'])
export const IconPlus = icon(['M12 5v14', 'M5 12h14'])
export const IconMore = icon(['M5 12h.01', 'M12 12h.01', 'M19 12h.01'])
export const IconAttach = icon(['M21 11.5l-8.6 8.6a5 5 0 0 1-7.1-7.1l8.6-8.6a3.5 3.5 0 0 1 5 5l-8.6 8.6a2 2 0 0 1-2.8-2.8l7.9-7.9'])
export const IconSend = icon(['M4 12l16-8-6 16-2.5-6.5z'])
export const IconStop = icon(['M7 7h10v10H7z'])
export const IconFolder = icon(['M3 6h6l2 2h10v11H3z'])
export const IconClose = icon(['M6 6l12 12', 'M18 6L6 18'])
export const IconRefresh = icon(['M20 11a8 8 0 1 0-2.3 5.7', 'M20 4v7h-7'])
