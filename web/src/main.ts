import { createApp } from 'vue'
import 'element-plus/theme-chalk/dark/css-vars.css'
import 'element-plus/es/components/loading/style/css'
import { vLoading } from 'element-plus/es/components/loading/index'
import App from './App.vue'
import { router } from './router'
import { applyTheme } from './theme'
import { applyLang } from './i18n'
import './style.css'

applyTheme()
applyLang()
createApp(App).use(router).directive('loading', vLoading).mount('#app')
