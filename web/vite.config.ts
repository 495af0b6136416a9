import { defineConfig } from 'vitest/config'
import vue from '@vitejs/plugin-vue'
import Components from 'unplugin-vue-components/vite'
import { ElementPlusResolver } from 'unplugin-vue-components/resolvers'

// The service serves the build from its root and answers deep links with index.html
// from any depth (/trace/x/), so asset URLs must be absolute.
export default defineConfig({
  base: '/',
  plugins: [
    vue(),
    Components({
      dts: false,
      resolvers: [ElementPlusResolver({ importStyle: 'css' })],
    }),
  ],
  build: {
    outDir: process.env.VANTRELD_GUI_OUT || '../build/ui',
    emptyOutDir: true,
    chunkSizeWarningLimit: 600,
  },
  server: {
    proxy: { '/api': 'http://127.0.0.1:2564' },
  },
  test: {
    include: ['tests/unit/**/*.test.ts'],
    environment: 'node',
    // A zone east of UTC, so that the time-window conversion is tested off UTC.
    env: { TZ: 'Asia/Shanghai' },
  },
})
