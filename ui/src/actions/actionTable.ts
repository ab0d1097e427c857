// The action table: every action button of the page, described once. At run
// time only the effect matters (it is the control's tooltip); the page, label,
// command, target screen and level columns describe the control for readers
// and for the checks that keep the table and the screens in step.

import { BRAND } from '../i18n/brand';
import type { Page } from '../store/appStore';

export interface ActionRow {
  /** The screen or dialog where the control lives. */
  page: string;
  /** The control's caption as the user sees it. */
  label: string;
  /** One sentence on what the control does: the Chinese tooltip. */
  effect: string;
  /** A catalogue key whose text replaces `effect` in both languages. */
  effectKey?: string;
  cmd?: string;
  goto?: Page;
  level?: 'advanced';
}

type Extra = Pick<ActionRow, 'cmd' | 'goto' | 'level' | 'effectKey'>;
const row = (page: string, label: string, effect: string, extra: Extra = {}): ActionRow => ({ page, label, effect, ...extra });

const B = BRAND.zh;
const ONB = '首次启动';
const HOME = '主界面';
const TOP = '顶栏';
const FILES = '文件管理';
const SAVE = '保存到窗口';
const SMART = '智能文件夹';
const SEARCH = '智能搜索';
const SET = '系统设置';
const STORE = '存储位置';
const LLM = '大模型设置';
const SYN = '同义词表';
const NOTE = '笔记';
const TASKS = '任务中心';
const INDEX = '索引管理';
const MAIL = '邮件助手';
const MAILB = '邮件 B';

export const actionTable = {
  'adv.reindex.start': row('高级管理', '重建关键词索引', '确认后排队，用已存原文重建关键词；不重读文件、不改向量',
    { cmd: 'index.rebuild_keywords', level: 'advanced', effectKey: 'adv.reindex.effect' }),

  'onboard.start': row(ONB, '开始', '进入选择文件夹这一步'),
  'onboard.toggle_folder': row(ONB, '勾选文件夹', '勾选或取消这个文件夹，决定是否建立索引'),
  'onboard.browse': row(ONB, '选择其他文件夹', '用系统的文件夹选择框挑一个别的文件夹并勾上'),
  'onboard.next': row(ONB, '下一步', '继续确认哪些文件会建立索引'),
  'onboard.back': row(ONB, '上一步', '回到上一步，已选的内容会保留'),
  'onboard.rule': row(ONB, '文件类型规则', '打开或关闭这条文件类型规则'),
  'onboard.engine_now': row(ONB, 'AI 引擎安装时机', '选择现在在后台安装 AI 引擎，还是以后再装'),
  'onboard.finish': row(ONB, '开始建立索引', '为选中的文件夹创建扫描任务，马上进入主界面，不用等扫描完',
    { cmd: 'index.add_sources', goto: 'home' }),

  'home.note': row(HOME, '写笔记', `写一条随手笔记，${B}会像其他文件一样为它建立索引`),
  'home.search': row(HOME, '搜索框', '在搜索页按文件名和内容查找', { goto: 'search' }),
  'home.add_folder': row(HOME, '添加文件夹', '去索引管理选择要添加的文件夹', { goto: 'index' }),
  'home.open_files': row(HOME, '浏览全部文件', '打开文件管理，浏览资料库里的所有文件', { goto: 'files' }),
  'home.stat': row(HOME, '统计方块', '显示这个方块统计的文件', { goto: 'files' }),
  'home.recent_file': row(HOME, '最近文件', '在文件管理里显示这个文件的详情', { goto: 'files' }),
  'home.all_recent': row(HOME, '查看全部最近文件', '在文件管理里按修改时间从新到旧显示全部文件', { goto: 'files' }),
  'home.source': row(HOME, '文件夹', '在索引管理里显示这个文件夹', { goto: 'index' }),
  'home.manage_sources': row(HOME, '管理文件夹', '在索引管理里添加、检查或移除文件夹', { goto: 'index' }),
  'home.tasks': row(HOME, '后台进度', '打开任务中心查看后台进度', { goto: 'tasks' }),
  'home.failed': row(HOME, '失败的文件', '在任务中心查看失败的文件和原因', { goto: 'tasks' }),
  'home.retry': row(HOME, '全部重试', '把最终失败的文件重新排队', { cmd: 'index.retry_failed' }),
  'home.install_engine': row(HOME, '安装 AI 引擎', '在后台安装 AI 引擎，搜索和浏览照常可用', { cmd: 'engine.install' }),
  'home.engine_settings': row(HOME, 'AI 引擎设置', '打开 AI 引擎的设置', { goto: 'settings' }),

  'top.search': row(TOP, '全局搜索（Ctrl+K）', '在任何页面唤起智能搜索', { goto: 'search' }),
  'top.tasks': row(TOP, '任务角标', '显示后台进度，点击去任务中心', { goto: 'tasks' }),
  'top.note': row(TOP, '写笔记', `在任何页面写一条随手笔记，${B}会像文件一样为它建立索引`),
  'top.settings': row(TOP, '设置', '打开系统设置', { goto: 'settings' }),
  'top.mode': row(TOP, '简洁 / 高级 模式开关', '只改变显示多少功能，不改变数据；切换后停在当前页面'),

  'nav.page': row('左侧导航', '6 个页面入口', '切换页面'),

  'files.select': row(FILES, '勾选文件', '勾选文件以保存到存储位置；有勾选时列表不会自动刷新'),
  'files.edit_note': row(FILES, '编辑笔记', '编辑这条笔记'),
  'files.open': row(FILES, '文件行', '在右侧显示这个文件的详情'),
  'files.retry_failed': row(FILES, '重试失败文件', '把没能读取的文件重新排队', { cmd: 'index.retry_failed' }),
  'files.save_to': row(FILES, '保存到…', '把选中文件的副本保存到你选的存储位置，原文件不动'),
  'files.show_more': row(FILES, '再显示 100 个', '文件多时分批显示：每点一次多显示 100 个（按修改时间新的在前）'),
  'files.retry_copies': row(FILES, '重试保存', '把保存失败的副本再试一次', { cmd: 'files.retry_copies' }),

  'save.toggle': row(SAVE, '勾选位置', '勾选或取消这个存储位置'),
  'save.connect': row(SAVE, '连接网盘', '先连接这个网盘，才能保存到它'),
  'save.remember': row(SAVE, '记住选择', '下次默认勾选同样的位置', { cmd: 'storage.set_default' }),
  'save.confirm': row(SAVE, '开始保存', '每个文件 × 每个位置各建一个保存任务，进度在任务中心', { cmd: 'files.save_copies' }),
  'save.cancel': row(SAVE, '取消', '关闭窗口，不保存任何东西'),

  'smart.open': row(SMART, '打开智能文件夹', '显示这个智能文件夹里的文件'),
  'smart.new': row(SMART, '新建智能文件夹', '按条件自动汇集文件的智能文件夹；不复制、不移动任何文件'),
  'smart.suggest': row(SMART, '帮我整理', '让 AI 把相似的文件分组，建议做成智能文件夹'),
  'smart.suggest_level': row(SMART, '分组粗细', '选择文件分组的粗细'),
  'smart.suggest_pick': row(SMART, '勾选分组', '勾选或取消这一组'),
  'smart.suggest_merge': row(SMART, '合并分组', '把勾选的几组合并到其中第一组'),
  'smart.suggest_more': row(SMART, '显示更多', '显示这一组的更多文件'),
  'smart.suggest_apply': row(SMART, '建立智能文件夹', '为每个勾选的分组建一个智能文件夹；文件原地不动', { cmd: 'smart.create' }),
  'smart.suggest_install': row(SMART, '安装 AI 引擎', '按意思分组需要 AI 引擎，点击安装', { cmd: 'engine.install' }),
  'smart.save': row(SMART, '保存', '按这些条件保存智能文件夹'),
  'smart.cancel': row(SMART, '取消', '关闭，不保存修改'),
  'smart.cond': row(SMART, '条件', '修改这个条件，预览马上更新'),
  'smart.menu': row(SMART, '更多', '这个智能文件夹的更多操作'),
  'smart.edit': row(SMART, '修改条件', '修改这个智能文件夹的条件'),
  'smart.rename': row(SMART, '重命名', '修改这个智能文件夹的名字和颜色'),
  'smart.copy': row(SMART, '复制', '复制一份这个智能文件夹再修改'),
  'smart.move': row(SMART, '上移 / 下移', '在列表里上下移动这个智能文件夹'),
  'smart.delete': row(SMART, '删除', '只删除这个智能文件夹，里面的文件不会被删除'),
  'smart.exclude': row(SMART, '移出', '把这个文件移出智能文件夹；文件本身不受影响'),
  'smart.unexclude': row(SMART, '放回', '把这个文件放回智能文件夹'),
  'smart.pin': row(SMART, '手动加入', '不符合条件也把这个文件手动加入智能文件夹'),
  'smart.unpin': row(SMART, '取消手动加入', '撤销手动加入；如果符合条件，文件仍会留在里面'),

  'search.save_smart': row(SEARCH, '存为智能文件夹', '把这次搜索存成会自动更新的智能文件夹'),
  'search.input': row(SEARCH, '搜索框', '按文件名和内容搜索'),
  'search.mode': row(SEARCH, '搜索方式', '在关键词搜索和按意思搜索之间切换'),
  'search.example': row(SEARCH, '示例', '搜索这个示例'),
  'search.result': row(SEARCH, '搜索结果', '在右侧预览这条结果'),
  'search.edit_note': row(SEARCH, '编辑笔记', '编辑这条笔记'),
  'search.open_file': row(SEARCH, '打开文件', '用默认程序打开文件，有命中页时跳到那一页', { cmd: 'files.open' }),
  'search.reveal': row(SEARCH, '打开所在文件夹', '在文件夹里显示这个文件', { cmd: 'files.reveal' }),
  'search.in_files': row(SEARCH, '在文件管理中查看', '在文件管理里显示这个文件', { goto: 'files' }),
  'search.ai': row(SEARCH, 'AI 总结回答', '请大模型根据找到的段落回答，并注明出处', { cmd: 'llm.answer' }),
  'search.ai_source': row(SEARCH, '出处', '预览这条出处指向的文件'),

  'settings.section': row(SET, '设置分区', '显示这个设置分区'),
  'settings.engine_check': row(SET, '检查 AI 引擎', '再检查一次 AI 引擎是否正常', { cmd: 'engine.check' }),
  'settings.ai_toggle': row(SET, 'AI 功能开关', '打开或关闭 AI 功能；页面会重新载入，数据保留', { cmd: 'ai.set_enabled' }),
  'settings.autostart_toggle': row(SET, '开机启动', `登录系统时自动启动${B}，或不再自动启动`, { cmd: 'autostart.set' }),
  'settings.update_toggle': row(SET, '自动检查更新', '打开或关闭自动检查更新', { cmd: 'update.set' }),
  'settings.update_check': row(SET, '检查更新', '现在检查有没有新版本', { cmd: 'update.check' }),
  'settings.autostart_off': row(SET, '关闭开机启动', `不再随系统启动${B}`, { cmd: 'autostart.set' }),
  'settings.watch_toggle': row(SET, '自动发现变化', '打开或关闭自动发现文件变化', { cmd: 'settings.set_watch' }),
  'settings.lang': row(SET, '界面语言', '切换界面语言，马上生效', { cmd: 'settings.set_lang' }),
  'settings.layout': row(SET, '界面样式', '在经典界面和新界面（收集、整理、使用三页，V1.8 试用）之间切换；同一份数据，重新载入后生效，随时可以切回'),
  'settings.mode': row(SET, '界面模式', '选择简洁或高级模式；只改变显示多少功能'),
  'settings.install_engine': row(SET, '安装 AI 引擎', '在后台安装或重新安装 AI 引擎', { cmd: 'engine.install' }),

  'storage.connect': row(STORE, '连接', '在浏览器里连接这个网盘', { cmd: 'storage.connect' }),
  'storage.disconnect': row(STORE, '断开', '断开这个网盘；已经保存的副本保留', { cmd: 'storage.disconnect' }),
  'storage.default': row(STORE, '默认勾选', '保存副本时默认勾选这个位置', { cmd: 'storage.set_default' }),
  'storage.add_usb': row(STORE, '添加 U 盘或文件夹', '选择一个 U 盘、移动硬盘或文件夹来保存副本', { cmd: 'storage.add_removable' }),
  'storage.add_detected': row(STORE, '添加这个磁盘', '把这个磁盘添加为存储位置', { cmd: 'storage.add_removable' }),
  'storage.remove': row(STORE, '移除', '移除这个位置的登记；已保存在那里的文件保留', { cmd: 'storage.remove' }),

  'llm.provider': row(LLM, '服务商', '选择由哪个大模型服务回答，或不用', { cmd: 'llm.set' }),
  'llm.key': row(LLM, '保存密钥', '把 API 密钥保存到系统的凭据存储', { cmd: 'llm.set_key' }),
  'llm.key_replace': row(LLM, '更换密钥', '输入新的 API 密钥替换已保存的'),
  'llm.key_delete': row(LLM, '删除密钥', '删除已保存的 API 密钥', { cmd: 'llm.set_key' }),
  'llm.key_refill': row(LLM, '重新填写密钥', '再输入一次 API 密钥'),
  'llm.key_cancel': row(LLM, '取消', '保留已保存的密钥并收起输入框'),
  'llm.test': row(LLM, '测试连接', '用已保存的密钥测试连接并读取可用模型', { cmd: 'llm.test' }),
  'llm.model': row(LLM, '模型', '用这个模型回答', { cmd: 'llm.set' }),
  'llm.snippets': row(LLM, '段落数', '设置每个问题最多发送多少段落', { cmd: 'llm.set' }),

  'syn.toggle': row(SYN, '同义词开关', '打开或关闭同义词搜索', { cmd: 'syn.toggle' }),
  'syn.add': row(SYN, '添加', '把这些词加为一组同义词', { cmd: 'syn.add' }),
  'syn.remove': row(SYN, '删除', '删除这组同义词', { cmd: 'syn.remove' }),
  'syn.reset': row(SYN, '恢复内置', '恢复内置的同义词组', { cmd: 'syn.reset' }),

  'note.save': row(NOTE, '保存', '保存笔记；它能像其他文件一样被搜到', { cmd: 'note.save' }),
  'note.cancel': row(NOTE, '取消', '关闭，不保存'),
  'note.delete': row(NOTE, '删除', '删除这条笔记'),
  'note.delete_confirm': row(NOTE, '确认删除', '是的，删除这条笔记', { cmd: 'note.delete' }),
  'note.delete_cancel': row(NOTE, '保留', '保留这条笔记'),

  'tasks.pause': row(TASKS, '暂停 / 继续', '暂停或继续所有后台处理；已完成的保留', { cmd: 'index.pause' }),
  'tasks.cancel': row(TASKS, '取消任务', '停止这个任务没做完的部分；会先问你'),
  'tasks.cancel_confirm': row(TASKS, '确认取消', '是的，停止没做完的部分；已完成的保留', { cmd: 'tasks.cancel' }),
  'tasks.cancel_back': row(TASKS, '继续任务', '让任务继续运行'),
  'tasks.resume': row(TASKS, '重新开始', '把这个任务取消的部分重新开始', { cmd: 'tasks.resume' }),
  'tasks.retry': row(TASKS, '全部重试', '把所有失败的文件重新排队', { cmd: 'index.retry_failed' }),
  'tasks.tech_detail': row(TASKS, '技术详情', '切换到高级模式，在日志里显示这个错误'),
  'tasks.reveal': row(TASKS, '打开所在文件夹', '打开这个文件所在的文件夹', { cmd: 'files.reveal' }),
  'tasks.tab': row(TASKS, '分页', '在任务队列、日志和性能之间切换', { level: 'advanced' }),
  'tasks.log_filter': row(TASKS, '日志筛选', '选择显示哪些日志', { level: 'advanced' }),
  'tasks.export_log': row(TASKS, '导出日志', '把日志导出到数据目录里的 exports 文件夹', { cmd: 'logs.export', level: 'advanced' }),
  'tasks.mail_settings': row(TASKS, '邮件设置', '打开邮件设置', { goto: 'settings' }),

  'index.add_folder': row(INDEX, '添加文件夹', `选择一个文件夹交给${B}照看；文件原地不动`, { cmd: 'fs.add_folder' }),
  'index.remove': row(INDEX, '移除', '移除这个文件夹的索引；原文件不受影响', { cmd: 'index.remove_source' }),
  'index.retry_source': row(INDEX, '重试', '把这个文件夹里失败的文件重新排队', { cmd: 'index.retry_failed' }),
  'index.cloud_body': row(INDEX, '读取内容', '选择是否读取这个 Google Drive 文件夹的内容（会下载文件）', { cmd: 'index.set_cloud_body' }),
  'index.rescan': row(INDEX, '重新扫描', '重新查看所有文件夹里新增、修改或删除的文件', { cmd: 'index.rescan' }),

  'env.check': row(SET, '重新检查', `再检查一次${B}需要的组件`, { cmd: 'env.check' }),
  'env.fix': row(SET, '修复', '安装或更新这个组件', { cmd: 'env.fix' }),

  'diag.check': row(SET, '检查数据库', '只读检查数据库基础表。不修复，也不检查全文索引内容。', { cmd: 'diag.check', level: 'advanced' }),
  'diag.open_dir': row(SET, '打开数据目录', '在文件管理器里打开数据目录', { cmd: 'diag.open_dir', level: 'advanced' }),

  'mail.check_now': row(MAIL, '立即检查', '现在只读检查所有邮箱', { cmd: 'mail.check_now' }),
  'mail.retry_account': row(MAIL, '重试', '再检查一次这个邮箱', { cmd: 'mail.check_now' }),
  'mail.settings': row(MAIL, '邮件设置', '打开邮件设置', { goto: 'settings' }),
  'mail.add_first': row(MAIL, '添加邮箱', '打开邮件设置并添加一个邮箱', { goto: 'settings' }),
  'mail.open': row(MAIL, '邮件', '显示这封邮件的详情'),
  'mail.list': row(MAIL, '邮件列表', '显示最近的邮件列表'),
  'mail.list_filter': row(MAIL, '筛选', '显示全部邮件或只显示重要邮件'),
  'mail.open_original': row(MAIL, '查看原邮件', '在浏览器里用 Gmail 搜索这封原邮件'),
  'mail.reveal': row(MAIL, '打开本地副本', '打开旧的本地副本所在的文件夹'),
  'mail.add': row(MAIL, '添加邮箱', '添加一个只读检查的邮箱'),
  'mail.wizard_kind': row(MAIL, '邮箱类型', '选择这个邮箱服务商'),
  'mail.wizard_next': row(MAIL, '下一步', '进入下一步'),
  'mail.wizard_back': row(MAIL, '上一步', '回到上一步，已填的内容保留'),
  'mail.wizard_test': row(MAIL, '测试连接', '只读打开收件箱测试连接，随即退出', { cmd: 'mail.test' }),
  'mail.wizard_save': row(MAIL, '保存', '保存邮箱并进行第一次检查', { cmd: 'mail.add_account' }),
  'mail.remove': row(MAIL, '移除邮箱', `从${B}移除这个邮箱；邮箱里的邮件不受影响`, { cmd: 'mail.remove_account' }),
  'mail.ai_toggle': row(MAIL, 'AI 摘要', '为这个邮箱打开或关闭 AI 摘要', { cmd: 'mail.set_ai' }),
  'mail.interval': row(MAIL, '检查间隔', '设置多久检查一次邮箱', { cmd: 'mail.set_settings' }),
  'mail.days': row(MAIL, '检查天数', '设置每次检查往前看多少天', { cmd: 'mail.set_settings' }),
  'mail.vip_add': row(MAIL, '添加重要联系人', '把这个地址加为重要联系人', { cmd: 'mail.set_settings' }),
  'mail.vip_remove': row(MAIL, '移除重要联系人', '移除这个重要联系人', { cmd: 'mail.set_settings' }),

  'mailb.open_detail': row(MAILB, '查看邮件条目', '在文件管理里显示这封邮件的条目', { goto: 'files' }),
  'mailb.favorite': row(MAILB, '收藏到已登记位置', '创建真实异步收藏任务；不会伪报已完成', { cmd: 'mail.b_favorite' }),
  'mailb.cancel_favorite': row(MAILB, '取消收藏', '停止这次收藏没做完的部分；已完成的保留'),
  'mailb.retry_favorite': row(MAILB, '重试收藏', '重试这次收藏没做完的部分'),
  'mailb.open_copy': row(MAILB, '打开本地副本', '打开校验过的本地副本'),
  'mailb.delete_index': row(MAILB, '删除索引', '删除这封邮件的本地索引；邮箱和已保存的副本保留'),
  'mailb.reindex': row(MAILB, '重建索引', '用本地文本重新建立这封邮件的索引，必要时只读取回原邮件'),
  'mailb.open_original': row(MAILB, '查看原邮件', '在 Gmail 里查找这封原邮件'),
} satisfies Record<string, ActionRow>;

export type ActionId = keyof typeof actionTable;

const rows: Record<string, ActionRow> = actionTable;

/** The row of an action name; a name without a row is a programming error. */
export function actionRow(id: string): ActionRow {
  const r = rows[id];
  if (!r) throw new Error(`action without a row: ${id}`);
  return r;
}
