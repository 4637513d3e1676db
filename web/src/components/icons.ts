// Small line icons drawn in SVG, so the bundle carries no icon font.
// An icon is decorative and hidden from assistive technology, unless it is
// given a label (an icon that says something on its own). An icon of an
// action carries the action's name, which a button showing only that icon
// takes as its own (see ui.ts).
import { defineComponent, h } from 'vue'

function icon(paths: string[], iconName = '') {
  return Object.assign(
    defineComponent({
      props: { label: { type: String, default: '' } },
      setup(props) {
        return () =>
          h(
            'svg',
            {
              viewBox: '0 0 24 24', width: '1em', height: '1em', fill: 'none', stroke: 'currentColor', 'stroke-width': 1.8, 'stroke-linecap': 'round', 'stroke-linejoin': 'round', focusable: 'false',
              ...(props.label ? { role: 'img', 'aria-label': props.label } : { 'aria-hidden': 'true' }),
            },
            paths.map((d) => h('path', { d })),
          )
      },
    }),
    { iconName },
  )
}

export const IconChat = icon(['M4 5h16v11H8l-4 4z'])
export const IconHistory = icon(['M3 12a9 9 0 1 0 3-6.7', 'M3 4v5h5', 'M12 7v5l3 3'])
export const IconModel = icon(['M12 3l8 4.5v9L12 21l-8-4.5v-9z', 'M12 12l8-4.5', 'M12 12v9', 'M12 12L4 7.5'])
export const IconTool = icon(['M14.7 6.3a4 4 0 0 0-5.4 5.4L3 18l3 3 6.3-6.3a4 4 0 0 0 5.4-5.4l-2.5 2.5-2.5-2.5z'])
export const IconSettings = icon(['M4 6h10', 'M18 6h2', 'M4 12h4', 'M12 12h8', 'M4 18h12', 'M20 18h0', 'M16 4v4', 'M10 10v4', 'M18 16v4'])
export const IconInfo = icon(['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 11v5', 'M12 8h.01'])
export const IconSun = icon(['M12 17a5 5 0 1 0 0-10 5 5 0 0 0 0 10z', 'M12 1v2', 'M12 21v2', 'M4.2 4.2l1.4 1.4', 'M18.4 18.4l1.4 1.4', 'M1 12h2', 'M21 12h2', 'M4.2 19.8l1.4-1.4', 'M18.4 5.6l1.4-1.4'])
export const IconMoon = icon(['M21 12.8A9 9 0 1 1 11.2 3a7 7 0 0 0 9.8 9.8z'])
export const IconPlus = icon(['M12 5v14', 'M5 12h14'], '新建')
export const IconMore = icon(['M5 12h.01', 'M12 12h.01', 'M19 12h.01'], '更多操作')
export const IconAttach = icon(['M21 11.5l-8.6 8.6a5 5 0 0 1-7.1-7.1l8.6-8.6a3.5 3.5 0 0 1 5 5l-8.6 8.6a2 2 0 0 1-2.8-2.8l7.9-7.9'], '添加附件')
export const IconSend = icon(['M4 12l16-8-6 16-2.5-6.5z'], '发送')
export const IconStop = icon(['M7 7h10v10H7z'], '停止')
export const IconFolder = icon(['M3 6h6l2 2h10v11H3z'], '选择文件夹')
export const IconClose = icon(['M6 6l12 12', 'M18 6L6 18'], '关闭')
export const IconRefresh = icon(['M20 11a8 8 0 1 0-2.3 5.7', 'M20 4v7h-7'], '刷新')
export const IconDashboard = icon(['M3 3h8v8H3z', 'M13 3h8v5h-8z', 'M13 10h8v11h-8z', 'M3 13h8v8H3z'])
export const IconInbox = icon(['M3 13l3-8h12l3 8v6H3z', 'M3 13h5l1 3h6l1-3h5'])
export const IconNote = icon(['M5 3h11l3 3v15H5z', 'M9 9h6', 'M9 13h6', 'M9 17h4'])
export const IconArchive = icon(['M3 4h18v4H3z', 'M5 8v12h14V8', 'M10 12h4'])
export const IconBook = icon(['M4 4h6a3 3 0 0 1 3 3v13a2 2 0 0 0-2-2H4z', 'M20 4h-6a3 3 0 0 0-3 3', 'M20 4v14h-7'])
export const IconCalendar = icon(['M4 5h16v15H4z', 'M4 10h16', 'M9 3v4', 'M15 3v4'])
export const IconKanban = icon(['M4 4h4v16H4z', 'M10 4h4v10h-4z', 'M16 4h4v7h-4z'])
export const IconNews = icon(['M4 5h13v14H6a2 2 0 0 1-2-2z', 'M17 9h3v8a2 2 0 0 1-2 2', 'M8 9h5', 'M8 13h5'])
export const IconGraph = icon(['M6 6a2 2 0 1 0 0 .01', 'M18 7a2 2 0 1 0 0 .01', 'M12 18a2 2 0 1 0 0 .01', 'M7.5 7.5l3.5 8.5', 'M16.5 8.5L13 16', 'M8 6h8'])
export const IconCompass = icon(['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M15.5 8.5l-2 5-5 2 2-5z'])
export const IconDatabase = icon(['M4 6c0-1.7 3.6-3 8-3s8 1.3 8 3-3.6 3-8 3-8-1.3-8-3z', 'M4 6v12c0 1.7 3.6 3 8 3s8-1.3 8-3V6', 'M4 12c0 1.7 3.6 3 8 3s8-1.3 8-3'])
export const IconUser = icon(['M12 12a4 4 0 1 0 0-8 4 4 0 0 0 0 8z', 'M4 21a8 8 0 0 1 16 0'])
export const IconAgent = icon(['M6 8h12v11H6z', 'M12 4v4', 'M9.5 13h.01', 'M14.5 13h.01', 'M3 12v4', 'M21 12v4'])
export const IconStar = icon(['M12 3l2.8 5.7 6.2.9-4.5 4.4 1 6.2L12 17.3 6.5 20.2l1-6.2L3 9.6l6.2-.9z'])
export const IconSkill = icon(['M13 3L5 14h6l-1 7 8-11h-6z'])
export const IconBulb = icon(['M9 18h6', 'M10 21h4', 'M12 3a6 6 0 0 0-4 10.5V16h8v-2.5A6 6 0 0 0 12 3z'])
export const IconRule = icon(['M12 3l8 3v6c0 5-3.5 8-8 9-4.5-1-8-4-8-9V6z', 'M9 12l2 2 4-4'])
export const IconClock = icon(['M12 21a9 9 0 1 0 0-18 9 9 0 0 0 0 18z', 'M12 7v5l3 2'])
export const IconPlug = icon(['M9 3v5', 'M15 3v5', 'M6 8h12v3a6 6 0 0 1-12 0z', 'M12 17v4'])
export const IconFold = icon(['M4 4h16v16H4z', 'M9 4v16', 'M15.5 9.5L13 12l2.5 2.5'], '收起菜单')
export const IconUnfold = icon(['M4 4h16v16H4z', 'M9 4v16', 'M13 9.5l2.5 2.5-2.5 2.5'], '展开菜单')
