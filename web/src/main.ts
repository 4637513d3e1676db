import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import { makeRouter } from './router'
import { onAppError } from './lib/fault'
import './style.css'

const app = createApp(App)
app.config.errorHandler = (err, _vm, info) => onAppError(err, info)
app.use(createPinia())
app.use(makeRouter())
app.mount('#app')
