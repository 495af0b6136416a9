-- 升级步骤表：每个一次性的升级步骤一行，记录完成时间，多个进程同时启动时只执行一次
CREATE TABLE IF NOT EXISTS `schema_upgrade` (
  `step`      VARCHAR(64) NOT NULL COMMENT '升级步骤名称',
  `done_nano` BIGINT      NOT NULL COMMENT '完成时间（纳秒时间戳），0 表示尚未完成',

  PRIMARY KEY (`step`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COMMENT='数据库升级步骤表'
