import { appStore } from '../../store/appStore';
import { catalogue } from '../../i18n/catalogue';

/** Features that come with version 2.0 answer a click with this. */
export function laterToast(): void {
  appStore.getState().toast('info', catalogue.t('v2.later.v20') as string);
}
