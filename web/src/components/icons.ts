// Login field icons by the names the login service uses; unknown names show none.
import { Key, Lock, Message, Iphone, User, Postcard, Cellphone } from '@element-plus/icons-vue'
import type { Component } from 'vue'

const icons: Record<string, Component> = {
  user: User,
  username: User,
  account: User,
  password: Lock,
  lock: Lock,
  key: Key,
  mail: Message,
  email: Message,
  phone: Iphone,
  mobile: Cellphone,
  sms: Message,
  code: Postcard,
  captcha: Postcard,
}

export function iconFor(name?: string): Component | undefined {
  return name ? icons[name.toLowerCase()] : undefined
}
