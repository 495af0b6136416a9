// uPlot, loaded on first use: only the views that draw charts fetch it, so the first
// page's JavaScript does not grow by it. Also the shared look of the charts.
import type uPlotType from 'uplot'

let loading: Promise<typeof uPlotType> | null = null

export function loadUPlot(): Promise<typeof uPlotType> {
  loading ??= Promise.all([import('uplot'), import('uplot/dist/uPlot.min.css')]).then(([m]) => m.default)
  return loading
}

// Colours that read on both themes: blue for calls that succeeded, red for failures.
export const kOkColour = '#409eff'
export const kFailColour = '#f56c6c'
// Calls, p50, p95, p99: none of them the failures' red.
export const kSeriesColours = ['#409eff', '#67c23a', '#e6a23c', '#9b59b6']

// Axis colours from the theme's variables, read when a chart is drawn.
export function axisStyle(): { stroke: string; grid: { stroke: string; width: number }; ticks: { stroke: string; width: number } } {
  const css = getComputedStyle(document.documentElement)
  const text = css.getPropertyValue('--el-text-color-secondary').trim() || '#909399'
  const line = css.getPropertyValue('--el-border-color-lighter').trim() || '#ebeef5'
  return { stroke: text, grid: { stroke: line, width: 1 }, ticks: { stroke: line, width: 1 } }
}

// Milliseconds on a duration axis as short texts.
export function msText(ms: number): string {
  if (ms >= 1000) return `${Number((ms / 1000).toPrecision(3))}s`
  if (ms >= 1) return `${Number(ms.toPrecision(3))}ms`
  return `${Number((ms * 1000).toPrecision(3))}µs`
}

// Ticks for a log axis, whose grid would otherwise draw every tick of each decade: the
// whole decades within [min, max], or 1-2-5 steps when fewer than two decades fit.
export function decades(min: number, max: number): number[] {
  if (!(min > 0) || !(max > min)) return []
  const within = (steps: number[]) => {
    const out: number[] = []
    for (let e = Math.floor(Math.log10(min)) - 1; e <= Math.ceil(Math.log10(max)); e++) {
      for (const s of steps) {
        const v = Number((s * 10 ** e).toPrecision(12))
        if (v >= min * (1 - 1e-9) && v <= max * (1 + 1e-9)) out.push(v)
      }
    }
    return out
  }
  const whole = within([1])
  return whole.length >= 2 ? whole : within([1, 2, 5])
}
