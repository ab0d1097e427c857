export { IN_APP, callCommand, type ApiError, type CommandArgs } from './command';
export { snapshotStore, type GuiSnapshot, type Notice, type SourceItem } from './snapshotStore';
export { errorText } from './errorText';
export { pickFolder } from './pickFolder';
