#!/usr/bin/python3
"""Writes the segmenter's golden table from the reference segmenter.

Run once, by hand, when the sentence list changes:
  /usr/bin/python3 qv-search/data/make_segmenter_golden.py > qv-search/tests/data/segmenter_golden.jsonl

Each line is one JSON object: the sentence and its words in three uses:
"default" (precise mode, no unknown-word guessing: how queries are cut),
"default_hmm" (precise mode with guessing) and "search_hmm" (search mode with
guessing: how stored text is cut).
"""
import json
import logging

import jieba

SENTENCES = [
    # news
    "国务院总理李克强主持召开国务院常务会议",
    "新华社北京3月5日电 第十四届全国人民代表大会第一次会议今天上午开幕。",
    "据气象台预报，明天夜间到后天白天将有中到大雨，局部地区有暴雨。",
    "上海证券交易所周五收盘，沪指上涨1.25%，报3052.8点。",
    "联合国秘书长古特雷斯呼吁各方保持克制。",
    "小米公司发布了新一代智能手机，售价为2999元。",
    "中国科学院计算技术研究所的研究人员取得了重大突破",
    "南京市长江大桥于1968年建成通车",
    "台风“梅花”将于今晚在浙江舟山一带沿海登陆",
    "世界卫生组织宣布新冠疫情不再构成国际关注的突发公共卫生事件",
    # office documents
    "根据合同第五条约定，乙方应于2023年12月31日前支付全部款项。",
    "本协议自双方签字盖章之日起生效，有效期三年。",
    "请各部门于本周五下班前提交季度工作总结和下季度工作计划。",
    "报销单须附原始发票，差旅费按公司标准执行。",
    "会议纪要：一、项目进度；二、预算调整；三、人员安排。",
    "甲方：北京某某科技有限公司\n乙方：上海某某贸易有限公司",
    "增值税专用发票的开票信息包括纳税人识别号、地址、电话、开户行及账号。",
    "员工试用期为三个月，试用期满考核合格后转正。",
    "第3页第2段的数据需要重新核对，请财务部确认。",
    "附件1：2024年度预算明细表.xlsx",
    "劳动合同期限届满前三十日，用人单位应当通知劳动者是否续签。",
    "房东要求押一付三，物业费和水电费由租客承担。",
    # names
    "王小明和李华是大学同学",
    "欧阳娜娜在北京电影学院读书",
    "张三丰创立了武当派",
    "司马光砸缸的故事家喻户晓",
    "我叫孙悟空，我爱北京，我爱Python和C++。",
    "诸葛亮与周瑜在赤壁之战中联手抗曹",
    "习近平主席会见了来访的法国总统马克龙",
    "杨超越和吴亦凡出席了颁奖典礼",
    # mixed Chinese and English
    "我在用iPhone 15 Pro Max拍照",
    "GitHub上的开源项目jieba是一个中文分词工具",
    "请把report_final_v2.docx发到我的邮箱abc@example.com",
    "这个API的QPS大约是5000，P99延迟低于20ms",
    "机器学习ML和深度学习DL是AI的重要分支",
    "下载地址：https://www.example.com/download?id=123&lang=zh",
    "iphone手机的价格是多少",
    "Hello 世界",
    "The quick brown fox jumps over the lazy dog.",
    "使用C#和.NET开发Windows应用",
    "e-mail和E-Mail哪个写法对",
    "snake_case和camelCase命名风格",
    # numbers and units
    "2024年1月1日起，个人所得税起征点调整为每月5000元。",
    "温度为-3.5℃，湿度85%，风力4级",
    "第1,234,567位访客",
    "价格从￥199.00降到了¥99.9",
    "3.14159是圆周率的近似值",
    "2023-12-31 23:59:59",
    "１２３４５６全角数字和ＡＢＣ全角字母",
    "编号No.007的文件",
    # punctuation, white space and other scripts
    "  前面有空格，后面也有  ",
    "第一行\r\n第二行\n第三行\t制表符",
    "什么时候开会？在哪里开会？",
    "這是繁體中文的句子，軟體與資料庫",
    "日本語のテキストと中文混合",
    "表情符号😀和emoji混排",
    "结婚的和尚未结婚的",
    "他说的确实在理",
    "工信处女干事每月经过下属科室都要亲口交代24口交换机等技术性器件的安装工作",
    "永和服装饰品有限公司",
    "",
    "a",
    "。",
    "历史ai",
]


def main():
    jieba.setLogLevel(logging.WARNING)
    jieba.initialize()
    for s in SENTENCES:
        row = {
            "text": s,
            "default": list(jieba.cut(s, HMM=False)),
            "default_hmm": list(jieba.cut(s, HMM=True)),
            "search_hmm": list(jieba.cut_for_search(s, HMM=True)),
        }
        print(json.dumps(row, ensure_ascii=False))


if __name__ == "__main__":
    main()
