SELECT 'x
y' c, "d
e" e FROM (SELECT 'x
y' f FROM s) q