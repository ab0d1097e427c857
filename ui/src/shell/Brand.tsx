import { BRAND, LOGO } from '../i18n/sources';
import { useTexts } from '../i18n/useTexts';

/** The product names: Chinese with the English name beside it, or English alone. */
export function BrandNames({ subClass }: { subClass: string }) {
  const { lang } = useTexts();
  if (lang === 'en') return <b>{BRAND.en}</b>;
  return (
    <>
      <b>{BRAND.zh}</b> <span className={subClass}>{BRAND.en}</span>
    </>
  );
}

export function SmallLogo({ size }: { size: number }) {
  return <img src={LOGO.small} width={size} height={size} alt="" draggable={false} />;
}
