// ECharts for the Douyin pages only: the core and only the chart kinds and
// components these pages draw, so that the rest of the app never loads it.
// Loaded by LazyChart when the first chart comes near the screen.
import { use } from 'echarts/core'
import { BarChart, LineChart, PieChart } from 'echarts/charts'
import { GridComponent, LegendComponent, TooltipComponent } from 'echarts/components'
import { CanvasRenderer } from 'echarts/renderers'
import VChart from 'vue-echarts'

use([BarChart, LineChart, PieChart, GridComponent, LegendComponent, TooltipComponent, CanvasRenderer])

export { VChart }
