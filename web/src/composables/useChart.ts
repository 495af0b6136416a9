// A uPlot chart in a box of the view: built once uPlot is loaded, built again when
// `build`'s inputs, the theme or the language change, resized with the box, destroyed
// with the view.
import { onBeforeUnmount, onMounted, watch, type Ref, type WatchSource } from 'vue'
import type uPlot from 'uplot'
import { loadUPlot } from '../lib/charts'
import { dark } from '../theme'
import { lang } from '../i18n'

export function useChart(
  box: Ref<HTMLElement | null>,
  height: number,
  build: (UPlot: typeof uPlot, width: number, box: HTMLElement) => uPlot,
  sources: WatchSource[],
) {
  let chart: uPlot | null = null
  let resize: ResizeObserver | null = null
  let closed = false
  const widthOf = (el: HTMLElement) => Math.max(200, el.clientWidth)

  async function draw() {
    const UPlot = await loadUPlot()
    if (closed || !box.value) return
    chart?.destroy()
    chart = build(UPlot, widthOf(box.value), box.value)
  }

  watch([...sources, dark, lang], draw)
  onMounted(() => {
    draw()
    if (!box.value || typeof ResizeObserver !== 'function') return
    let width = box.value.clientWidth
    resize = new ResizeObserver(() => {
      const el = box.value
      if (!el || !chart || el.clientWidth === width || el.clientWidth === 0) return
      width = el.clientWidth
      chart.setSize({ width: widthOf(el), height })
    })
    resize.observe(box.value)
  })
  onBeforeUnmount(() => {
    closed = true
    resize?.disconnect()
    chart?.destroy()
    chart = null
  })
  return { chart: () => chart }
}
