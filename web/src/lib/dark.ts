// The dark theme of the component library, apart: it carries the dark
// variables of every component, and only a dark page needs it.
export { darkTheme } from 'naive-ui'
